0
--exact
alpha
