0
--no-capture
alpha
