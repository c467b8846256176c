0
--list
-q
