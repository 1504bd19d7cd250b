# A small tree for the checkers to find drift in: owners, a subdirectory, a link, a
# further name and a name of a tab and a backslash.
#          subdir   file        uid gid mode
makehome                         0   0  0755
makesubdir bin                   0   0  0755
makesubdir man                   0   0  0755
makesubdir man/man1              0   0  0755
copyinto   bin      bollard      0   0  0755
copyinto   bin      capstan      0   0  0755
copyinto   bin      "t	ab\\"     0   0  0644 < davit
linkinto   bin      winch        bollard
hardlinkinto bin    hoist        bin bollard
copyinto   man/man1 bollard.1    0   0  0644
