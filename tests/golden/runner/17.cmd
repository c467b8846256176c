101
--frobnicate
