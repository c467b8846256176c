101
-xyz
