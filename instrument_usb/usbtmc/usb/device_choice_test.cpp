#include "device_choice.h"

#include <gtest/gtest.h>

namespace {

TEST(DeviceChoice, Matching)
{
	const DeviceIdentity device{"1-4.2", 0x1209, 0x0001, "SIM0002"};
	EXPECT_TRUE(Matches(DeviceFilterFrom(nullptr), device));
	EXPECT_TRUE(Matches(DeviceFilterFrom("SIM0002"), device));
	EXPECT_TRUE(Matches(DeviceFilterFrom("sim0002"), device));  // letters in either case
	EXPECT_FALSE(Matches(DeviceFilterFrom("SIM00021"), device));
	EXPECT_TRUE(Matches(DeviceFilterFrom("1209:0001:Sim0002"), device));
	EXPECT_FALSE(Matches(DeviceFilterFrom("SIM0001"), device));
	EXPECT_TRUE(MatchesWithoutSerial(DeviceFilterFrom("SIM0001"), device));  // decided once it is read
	EXPECT_TRUE(Matches(DeviceFilterFrom("1209:0001"), device));
	EXPECT_FALSE(Matches(DeviceFilterFrom("1209:0002"), device));
	EXPECT_TRUE(Matches(DeviceFilterFrom("1209:0001:SIM0002"), device));
	EXPECT_FALSE(Matches(DeviceFilterFrom("1209:0001:SIM0001"), device));
	EXPECT_TRUE(Matches(DeviceFilterFrom("1-4.2"), device));
	EXPECT_FALSE(Matches(DeviceFilterFrom("1-4"), device));
}

}  // namespace
