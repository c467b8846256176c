0
--show-output
--test-threads
1
alpha
beta
