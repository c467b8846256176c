101
-q
--test-threads
1
