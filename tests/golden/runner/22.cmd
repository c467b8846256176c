0
--format
pretty
alpha
