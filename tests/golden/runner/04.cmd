0
--list
