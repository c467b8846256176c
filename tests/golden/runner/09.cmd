101
--show-output
--test-threads
1
