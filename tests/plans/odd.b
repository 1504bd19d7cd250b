# Plan B of names that want quotes, sources of other names and links (see plan(5)).
makehome                                         -1 -1 0755
makesubdir "sub dir"                             -1 -1 0755
makesubdir =                                     -1 -1 0755
makesubdir "sub dir/deep"                        -1 -1 0755
copyinto   "sub dir"      "we \"ird\" \\name"   -1 -1 0644
copyinto   =              q??=                    -1 -1 0644
copyinto   "sub dir/deep" café                    0  0 04755 < "src dir/café"
copyinto   "sub dir"      "-"                     -1 -1 0644 < "#hash"
copyinto   =              same                    -1 -1 0644 < same
zerofill   "sub dir"      empty 0                 -1 -1 0600
linkinto   "sub dir"      "to café"   café
linkinto   =              abs         "/usr/lib/x y"
linkinto   "sub dir"      hi�        "../� \"q\""
# Control bytes, DEL, a tab, a CSI and backslashes, which the listings show escaped.
makesubdir "c[0m"                               -1 -1 0755
copyinto   "c[0m"     "t	ab\\ ~"          -1 -1 0644 < "s]0;x"
linkinto   "c[0m"     "l"      "..\\[2J"
linkinto   "c[0m"     "csi" "2J"
hardlinkinto "sub dir"    "empty	again"           "sub dir" empty
