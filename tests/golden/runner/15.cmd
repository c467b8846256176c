0
--test-threads=+1
alpha
beta
