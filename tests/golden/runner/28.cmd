0
nomatch
