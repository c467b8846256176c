0
--ignored
