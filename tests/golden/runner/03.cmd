0
-q
alpha
beta
