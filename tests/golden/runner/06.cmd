0
--list
nomatch
