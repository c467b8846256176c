101
--test-threads
1
