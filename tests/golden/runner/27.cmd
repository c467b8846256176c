0
--skip
beta
--skip=gamma
