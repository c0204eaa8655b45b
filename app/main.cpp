#include <cstdio>
#include <cstring>
#include <string>

#ifndef TALLYWICK_VERSION
#define TALLYWICK_VERSION "0.0.0"
#endif

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::printf("Tallywick %s\n"
                        "Collects Chinese e-invoices and travel documents from a QQ or 163 mailbox\n"
                        "and files them for reimbursement.\n\n"
                        "Usage: tallywick [--run-context PATH] [--url-recovery-worker JOB]\n",
                TALLYWICK_VERSION);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("Tallywick %s\n", TALLYWICK_VERSION);
            return 0;
        }
    }
    std::printf("Tallywick %s\n", TALLYWICK_VERSION);
    return 0;
}
