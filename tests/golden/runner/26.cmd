0
--exact
alpha_passes
