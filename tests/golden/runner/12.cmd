101
--test-threads=
