# lib/knot of own.b seen from its parent as the home, which is the plan's own: what else lib
# holds is an extra too.
#          subdir   file      uid gid mode
makehome                      0   0   0755
ownhome
makesubdir knot               0   0   0755
makesubdir knot/sub           0   0   0755
copyinto   knot     bollard   0   0   0755
linkinto   knot     winch     bollard
copyinto   knot/sub capstan   0   0   0755
