# The tree of own.b, checked with lib the plan's own and lib/knot/sub made before its parent
# lib/knot: every directory made below an own one is its own, in whatever order it is made.
#          subdir      file       uid gid  mode
makehome                           0   0    0755
makesubdir bin                     0   0    0755
makesubdir etc                     0   0    0755
ownsubdir  lib
makesubdir lib/knot/sub            0   0    0755
makesubdir lib                     0   0    0755
makesubdir lib/knot                0   0    0755
copyinto   bin         davit       0   0    0755
copyinto   etc         knot.conf   0   4242 0644 < bollard.1 config
copyinto   lib/knot    bollard     0   0    0755
linkinto   lib/knot    winch       bollard
copyinto   lib/knot/sub capstan    0   0    0755
