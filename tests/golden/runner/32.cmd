101
--test-threads
