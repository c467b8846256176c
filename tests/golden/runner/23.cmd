101
--format
xml
