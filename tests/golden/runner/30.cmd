0
--list
--exact
alpha_passes
