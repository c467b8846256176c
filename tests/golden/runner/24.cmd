101
--color
sometimes
