101
--exact=yes
