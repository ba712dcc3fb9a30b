#include <cstdio>

int main()
{
    std::fputs("zorv-cli: not ready\n", stderr);
    return 1;
}
