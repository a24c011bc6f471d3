#pragma once

// Keys typed through the X server into real windows, where the focus decides what they do.

#include "GtkTestSupport.h"
#include "RealKeys.h"
#include "platform/gtk/GtkMainLoop.h"
#include "platform/gtk/GtkPlatformApplication.h"

#include <gtk/gtk.h>

namespace zv::gtk::testing {

class KeyboardTest : public ::testing::Test {
protected:
    void SetUp() override { gtk_init(); }

    GtkMainLoop loop;
    GtkPlatformApplication application { "com.pennakor.zorvanti.tests", loop };
    TemporaryFolder state;
};

} // namespace zv::gtk::testing
