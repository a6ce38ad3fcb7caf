/*
 * Checks the settings object as a plain in-memory record, with no file involved. Values go in
 * through the setters and must come out of the matching getters unaltered, with no range check and
 * no tidying of lists. The remaining tests cover separation: between fields, between the object
 * and the strings and lists its caller holds, and between an object and its copy.
 */
#include <gtest/gtest.h>

#include <climits>
#include <list>
#include <string>

#include "vornsyslogclient.h"

namespace {

using Items = std::list<std::string>;

TEST(SettingRecord, NewObjectIsEmptyAndOff) {
    VornSyslogSetting s;
    EXPECT_EQ(s.ServiceGet(), 0);
    EXPECT_EQ(s.ServerGet(), "");
    EXPECT_EQ(s.PortGet(), 0);
    EXPECT_EQ(s.TransModeGet(), 0);
    EXPECT_EQ(s.SSLGet(), 0);
    EXPECT_EQ(s.CertPathGet(), "");
    EXPECT_TRUE(s.FacilityFilterGet().empty());
    EXPECT_TRUE(s.SeverityFilterGet().empty());
}

TEST(SettingRecord, IntegersAreStoredUnchecked) {
    // Includes values that make no sense for some fields, such as port 70000 or -1. The setters
    // have no way to report an error, and these tests expect each number back as given.
    for (int value : {0, 1, 2, 5, -1, 65535, 65536, 70000, INT_MAX, INT_MIN}) {
        VornSyslogSetting s;
        s.ServiceSet(value);
        s.PortSet(value);
        s.TransModeSet(value);
        s.SSLSet(value);
        EXPECT_EQ(s.ServiceGet(), value);
        EXPECT_EQ(s.PortGet(), value);
        EXPECT_EQ(s.TransModeGet(), value);
        EXPECT_EQ(s.SSLGet(), value);
    }
}

TEST(SettingRecord, EachSetterChangesOnlyItsOwnField) {
    VornSyslogSetting s;
    s.ServerSet("192.0.2.1");
    s.CertPathSet("/etc/ca.pem");
    s.PortSet(514);
    EXPECT_EQ(s.ServerGet(), "192.0.2.1");
    EXPECT_EQ(s.CertPathGet(), "/etc/ca.pem");
    EXPECT_EQ(s.PortGet(), 514);
    EXPECT_EQ(s.ServiceGet(), 0);
    // An empty string is stored like any other value and replaces the old server, while the
    // certificate path stays.
    s.ServerSet("");
    EXPECT_EQ(s.ServerGet(), "");
    EXPECT_EQ(s.CertPathGet(), "/etc/ca.pem");
}

TEST(SettingRecord, ListsKeepDuplicatesEmptyItemsAndOrder) {
    VornSyslogSetting s;
    s.FacilityFilterSet({"a", "", "a"});
    s.SeverityFilterSet({"err", "crit", "err", ""});
    EXPECT_EQ(s.FacilityFilterGet(), (Items{"a", "", "a"}));
    EXPECT_EQ(s.SeverityFilterGet(), (Items{"err", "crit", "err", ""}));
    // Setting a list again replaces it whole: the three old facility items give way to one, and
    // the severity list keeps its four.
    s.FacilityFilterSet({"x"});
    EXPECT_EQ(s.FacilityFilterGet(), (Items{"x"}));
    EXPECT_EQ(s.SeverityFilterGet(), (Items{"err", "crit", "err", ""}));
}

TEST(SettingRecord, ChangingAGetterResultLeavesTheObjectAlone) {
    VornSyslogSetting s;
    s.ServerSet("host");
    s.CertPathSet("/ca");
    s.FacilityFilterSet({"user"});
    s.SeverityFilterSet({"info"});

    // Each result is edited in a different way, by appending or clearing, before the object is
    // read again.
    std::string server = s.ServerGet();
    server += "-changed";
    std::string cert = s.CertPathGet();
    cert.clear();
    Items facilities = s.FacilityFilterGet();
    facilities.push_back("kern");
    Items severities = s.SeverityFilterGet();
    severities.clear();

    EXPECT_EQ(s.ServerGet(), "host");
    EXPECT_EQ(s.CertPathGet(), "/ca");
    EXPECT_EQ(s.FacilityFilterGet(), (Items{"user"}));
    EXPECT_EQ(s.SeverityFilterGet(), (Items{"info"}));
}

TEST(SettingRecord, ChangingASetterArgumentAfterwardsLeavesTheObjectAlone) {
    VornSyslogSetting s;
    std::string server = "host";
    std::string cert = "/ca";
    Items facilities{"user"};
    Items severities{"info"};
    s.ServerSet(server);
    s.CertPathSet(cert);
    s.FacilityFilterSet(facilities);
    s.SeverityFilterSet(severities);

    // Covers assignment, appending and a change to an element in place. An object that kept
    // references to its arguments, not copies, would show these edits in the checks below.
    server = "other";
    cert += "x";
    facilities.push_back("kern");
    severities.front() = "debug";

    EXPECT_EQ(s.ServerGet(), "host");
    EXPECT_EQ(s.CertPathGet(), "/ca");
    EXPECT_EQ(s.FacilityFilterGet(), (Items{"user"}));
    EXPECT_EQ(s.SeverityFilterGet(), (Items{"info"}));
}

TEST(SettingRecord, CopiesAreIndependent) {
    VornSyslogSetting a;
    a.ServerSet("one");
    a.FacilityFilterSet({"user"});
    VornSyslogSetting b = a;
    b.ServerSet("two");
    // Goes through the text setter, so the list that b took over from a is replaced by a newly
    // split one; a must keep "user".
    b.FacilityStrSet("kern");
    EXPECT_EQ(a.ServerGet(), "one");
    EXPECT_EQ(a.FacilityFilterGet(), (Items{"user"}));
}

}  // namespace
