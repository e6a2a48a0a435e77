// The admission limits of editing requests for a number of request threads: how many may
// run in the whole service and how many on one document.
#include <gtest/gtest.h>

#include "common/doc.h"

TEST(DocAdmission, LimitsFollowTheThreads) {
    struct row {
        u32 threads, service, document;
    };
    const row rows[] = {
        {1, 1, 4},  {2, 1, 4},   {3, 2, 4},   {4, 3, 4},    {5, 3, 4},
        {11, 9, 4}, {12, 10, 5}, {16, 14, 7}, {64, 62, 31},
    };
    for (const row &r : rows) {
        EXPECT_EQ(doc_service_limit(r.threads), r.service) << r.threads;
        EXPECT_EQ(doc_document_limit(r.threads), r.document) << r.threads;
    }
}
