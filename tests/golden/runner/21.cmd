0
--format
terse
alpha
