# Release 1.0 of a package that tests/upgrade.sh upgrades to 1.1 and removes.
makehome                                   -1 -1 0755
makesubdir bin                             -1 -1 0755
makesubdir etc                             -1 -1 0755
makesubdir lib                             -1 -1 0755
makesubdir lib/mine                        -1 -1 0755
ownsubdir  lib/mine
makesubdir share                           -1 -1 0755
makesubdir share/doc                       -1 -1 0755
copyinto   bin       hello          -1 -1 0755 < bin/hello
copyinto   bin       old            -1 -1 0755 < bin/old
copyinto   bin       tool           -1 -1 0755 < bin/tool
linkinto   bin       hi             hello
copyinto   lib/mine  plugin         -1 -1 0644 < lib/mine/plugin
copyinto   share/doc notes          -1 -1 0644 < share/doc/notes
copyinto   etc       greeting.conf  -1 -1 0644 < etc/greeting.conf config
copyinto   etc       colors.conf    -1 -1 0644 < etc/colors.conf config
