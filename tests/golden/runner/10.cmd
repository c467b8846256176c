101
--test-threads
0
