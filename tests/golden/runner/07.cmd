0
-q
--list
nomatch
