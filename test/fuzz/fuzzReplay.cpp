/* fuzzReplay.cpp - runs a fuzz target over its committed corpus, as a test
 * program of the normal build: every input in corpus/<name>/ once, in name
 * order. A finding aborts the program, which fails the test.
 */
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <epicsUnitTest.h>
#include <testMain.h>

extern "C" {
// The linked fuzz target supplies these symbols; its initializer must run once before the first
// input, because it builds state that later calls use.
int LLVMFuzzerInitialize(int *argc, char ***argv);
int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size);
extern const char *const fuzzCorpusName;
}

MAIN(fuzzReplay)
{
    std::string dir = std::string(FUZZ_CORPUS_DIR) + "/" + fuzzCorpusName;
    std::vector<std::string> files;

    testPlan(0);
    // A directory that cannot be opened leaves the list empty, which fails the first check below.
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                files.push_back(dir + "/" + e->d_name);
        closedir(d);
    }
    // readdir promises no order, and targets keep state between inputs, so sorting makes runs
    // repeatable.
    std::sort(files.begin(), files.end());
    testOk(!files.empty(), "corpus %s: %zu inputs", dir.c_str(), files.size());

    int argc = 1;
    char name[] = "fuzzReplay";
    char *args[] = { name, NULL };
    char **argv = args;
    LLVMFuzzerInitialize(&argc, &argv);

    size_t ran = 0;
    for (const std::string &f : files) {
        FILE *fp = fopen(f.c_str(), "rb");
        if (!fp) {
            testDiag("cannot read %s", f.c_str());
            // A skipped file leaves ran short, so the last check fails although the remaining
            // inputs still run.
            continue;
        }
        std::vector<unsigned char> buf;
        unsigned char chunk[4096];
        size_t n;
        // A 10000-byte file arrives as 4096, 4096 and 1808 bytes; an empty one gives size 0.
        while ((n = fread(chunk, 1, sizeof(chunk), fp)) > 0)
            buf.insert(buf.end(), chunk, chunk + n);
        fclose(fp);
        // Printed before the call, so after an abort the last name is the culprit.
        if (getenv("FUZZ_REPLAY_TRACE")) fprintf(stderr, "input %s\n", f.c_str());
        LLVMFuzzerTestOneInput(buf.data(), buf.size());
        ran++;
    }
    testOk(ran == files.size(), "every input of the corpus ran without a finding (%zu of %zu)",
           ran, files.size());
    return testDone();
}
