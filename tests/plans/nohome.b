# A set-user-id root program put into bin below a home that is there already: no makehome step,
# so the home is reached as it stands, below /usr/local/stow.
#          subdir    file        uid gid mode
makesubdir bin                   -1  -1  0755

copyinto   bin       bollard     0   0   04755
