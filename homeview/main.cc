#include <cstdio>

#include "install/planb.h"
#include "planview/planview.h"

// Arguments are ignored: the listing is plan B and nothing else.
int main()
{
    std::fputs(" type/mode    owner    group path\n", stdout);
    runplan();
    return planview::endlisting("homeview");
}
