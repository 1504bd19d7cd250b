# A tree for the removers: share and share/sub, which another user may be let write, come
# first; bin, etc and lib are shared, lib/knot is the plan's own and lib/knot/sub below it.
#          subdir       file       uid gid mode
makehome                            0   0   0755
makesubdir share                    0   0   0755
makesubdir share/sub                0   0   0755
makesubdir bin                      0   0   0755
makesubdir etc                      0   0   0755
makesubdir lib                      0   0   0755
makesubdir lib/knot                 0   0   0755
ownsubdir  lib/knot
makesubdir lib/knot/sub             0   0   0755
copyinto   share        page        0   0   0644 < bollard.1
copyinto   share/sub    note        0   0   0644 < capstan.1
copyinto   bin          bollard     0   0   0755
copyinto   bin          capstan     0   0   0755
linkinto   bin          winch       bollard
hardlinkinto bin        hoist       bin bollard
copyinto   etc          knot.conf   0   0   0644 < davit.1 config
copyinto   lib/knot     davit       0   0   0755
copyinto   lib/knot/sub gunwale     0   0   0755
