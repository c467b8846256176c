0
-q
nomatch
