#include "resources/ProgramIcon.h"

#include <QColor>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPolygonF>

namespace korvane {

namespace {

// The drawing is laid out on a 48 x 48 grid and scaled to each size.
constexpr double kGrid = 48.0;

QImage DrawIcon(int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);

    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(size / kGrid, size / kGrid);

    // Card outline with the cut corner at the top right.
    const QPolygonF card({{8, 2}, {31, 2}, {40, 11}, {40, 46}, {8, 46}});
    QPen outline(QColor(0x17, 0x2a, 0x48));
    outline.setWidthF(kGrid / size); // one pixel at every size
    outline.setJoinStyle(Qt::RoundJoin);
    painter.setPen(outline);
    painter.setBrush(QColor(0x2f, 0x5d, 0x9a));
    painter.drawPolygon(card);

    // Contacts along the top edge; at 16 pixels they would only blur into the outline.
    if (size >= 32) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0xe8, 0xb9, 0x3c));
        for (int i = 0; i < 4; ++i) {
            painter.drawRect(QRectF(12.0 + i * 4.5, 5.0, 2.8, 7.0));
        }
    }

    // The arrow: the card receives its update.
    QPainterPath arrow;
    arrow.addPolygon(QPolygonF({{20.5, 16},
                                {27.5, 16},
                                {27.5, 29},
                                {34, 29},
                                {24, 41},
                                {14, 29},
                                {20.5, 29},
                                {20.5, 16}}));
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0xff, 0xff, 0xff));
    painter.drawPath(arrow);
    painter.end();
    return image;
}

} // namespace

QIcon ProgramIcon() {
    QIcon icon;
    for (int size : kProgramIconSizes) {
        icon.addPixmap(QPixmap::fromImage(DrawIcon(size)));
    }
    return icon;
}

} // namespace korvane
