0
--
--list
