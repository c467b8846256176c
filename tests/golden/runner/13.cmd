0
--test-threads
99999999999
alpha
