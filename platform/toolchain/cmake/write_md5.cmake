# Writes the MD5 digest of INPUT, as 32 lower-case hexadecimal digits without
# a line end, to OUTPUT.
file(MD5 "${INPUT}" digest)
string(TOLOWER "${digest}" digest)
file(WRITE "${OUTPUT}" "${digest}")
