101
--test-threads
abc
