# A home of its user's (4242), who may rename what stands in it, and a directory of root's in it
# declared the plan's own: the user exchanges it with her link while the checker runs.
#          subdir      file       uid  gid  mode
makehome                           4242 4242 0755
makesubdir own                     0    0    0755
ownsubdir  own
