#include <cstdio>

#include "plana/plana.h"
#include "planview/planview.h"

// Arguments are ignored: the listing is plan A and nothing else.
int main()
{
    std::fputs(" type/mode    owner    group path\n", stdout);
    plana::runplan();
    return planview::endlisting("planview");
}
