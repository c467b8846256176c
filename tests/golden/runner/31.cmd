101
--quiet
--quiet
