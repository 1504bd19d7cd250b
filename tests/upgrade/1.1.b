# Release 1.1: old, tool, the link hi and lib/mine dropped, new added, notes and both
# configuration files changed, hello the same.
makehome                                   -1 -1 0755
makesubdir bin                             -1 -1 0755
makesubdir etc                             -1 -1 0755
makesubdir share                           -1 -1 0755
makesubdir share/doc                       -1 -1 0755
copyinto   bin       hello          -1 -1 0755 < bin/hello
copyinto   bin       new            -1 -1 0755 < bin/new
copyinto   share/doc notes          -1 -1 0644 < share/doc/notes
copyinto   etc       greeting.conf  -1 -1 0644 < etc/greeting.conf config
copyinto   etc       colors.conf    -1 -1 0644 < etc/colors.conf config
