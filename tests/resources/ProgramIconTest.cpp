#include "resources/ProgramIcon.h"

#include <QImage>
#include <QList>
#include <QPixmap>
#include <QSet>
#include <QSize>

#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(ProgramIconTest, HoldsADrawingAtEachSize) {
    const QIcon icon = ProgramIcon();
    const QList<QSize> sizes = icon.availableSizes();
    ASSERT_EQ(sizes.size(), 3);
    for (int size : {16, 32, 48}) {
        SCOPED_TRACE(size);
        EXPECT_TRUE(sizes.contains(QSize(size, size)));
        const QImage image =
            icon.pixmap(size, size).toImage().convertToFormat(QImage::Format_ARGB32);
        ASSERT_EQ(image.size(), QSize(size, size));

        // Not blank: a good part of the square is painted, in more than one colour, and the
        // corners stay transparent so the icon is not a plain tile.
        int opaque = 0;
        QSet<QRgb> colours;
        for (int y = 0; y < size; ++y) {
            for (int x = 0; x < size; ++x) {
                const QRgb pixel = image.pixel(x, y);
                if (qAlpha(pixel) == 255) {
                    ++opaque;
                    colours.insert(pixel);
                }
            }
        }
        EXPECT_GT(opaque, size * size / 3);
        EXPECT_GE(colours.size(), 2);
        EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
        EXPECT_EQ(qAlpha(image.pixel(size - 1, 0)), 0);
    }
}

} // namespace
} // namespace korvane
