0
--include-ignored
alpha
