# A package's own directory beside shared ones, for the checkers' extras: lib/knot is
# declared its own and lib/knot/sub is made below it; bin, etc and lib are shared. The
# configuration file's owner and group differ.
#          subdir      file       uid gid  mode
makehome                           0   0    0755
makesubdir bin                     0   0    0755
makesubdir etc                     0   0    0755
makesubdir lib                     0   0    0755
makesubdir lib/knot                0   0    0755
ownsubdir  lib/knot
makesubdir lib/knot/sub            0   0    0755
copyinto   bin         davit       0   0    0755
copyinto   etc         knot.conf   0   4242 0644 < bollard.1 config
copyinto   lib/knot    bollard     0   0    0755
linkinto   lib/knot    winch       bollard
copyinto   lib/knot/sub capstan    0   0    0755
