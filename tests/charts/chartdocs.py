"""Office documents with charts and with links to outside places, written by the tests
themselves (zipfile, a few XML parts each), so that what a view must show is known.

Every chart is the same bar chart: its title TITLE, the categories of CATEGORIES and bars
filled with COLOUR. A workbook's chart takes its values from the sheet's cells; a
presentation's and a text's chart carry them in the chart part's caches, as Office writes
them beside its embedded workbook.

The link documents point outside: a workbook cell taking a value from another workbook
(an external reference, its cached value in the file) or from an http address (a web
service formula), a presentation and a text whose objects are linked to a file or an
address. What they show is what the file holds; nothing is to be fetched."""

import struct
import zipfile
import zlib
from xml.sax.saxutils import escape, quoteattr

TITLE = "Orchard yield per tree"
SERIES = "Kilograms"
CATEGORIES = ["Quince", "Medlar", "Rowan"]
VALUES = [12, 7, 9]
COLOUR = "C81E8C"  # the bars' fill, looked for in the rendered page

NS_C = "http://schemas.openxmlformats.org/drawingml/2006/chart"
NS_A = "http://schemas.openxmlformats.org/drawingml/2006/main"
NS_R = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
NS_P = "http://schemas.openxmlformats.org/presentationml/2006/main"
NS_S = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
NS_W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
NS_XDR = "http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing"
NS_WP = "http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing"
NS_PKG = "http://schemas.openxmlformats.org/package/2006/relationships"
REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
CT = "application/vnd.openxmlformats-officedocument."
DECL = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'


def _rels(*rels):
    """A relationships part: (id, type, target) or (id, type, target, "External")."""
    out = [DECL, '<Relationships xmlns="%s">' % NS_PKG]
    for r in rels:
        mode = ' TargetMode="External"' if len(r) > 3 else ""
        out.append('<Relationship Id="%s" Type="%s%s" Target=%s%s/>' %
                   (r[0], REL, r[1], quoteattr(r[2]), mode))
    out.append("</Relationships>")
    return "".join(out)


def _types(overrides, defaults=()):
    out = [DECL, '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
           '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.'
           'relationships+xml"/><Default Extension="xml" ContentType="application/xml"/>']
    for ext, ctype in defaults:
        out.append('<Default Extension="%s" ContentType="%s"/>' % (ext, ctype))
    for part, ctype in overrides:
        out.append('<Override PartName="%s" ContentType="%s"/>' % (part, ctype))
    out.append("</Types>")
    return "".join(out)


def _write(path, parts):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, text in parts:
            z.writestr(name, text)


def _chart_part(sheet="Sheet1"):
    def cache(kind, values):
        pts = "".join('<c:pt idx="%d"><c:v>%s</c:v></c:pt>' % (i, escape(str(v)))
                      for i, v in enumerate(values))
        fmt = "<c:formatCode>General</c:formatCode>" if kind == "num" else ""
        return "<c:%sCache>%s<c:ptCount val=\"%d\"/>%s</c:%sCache>" % (
            kind, fmt, len(values), pts, kind)

    n = len(CATEGORIES)
    return (DECL + '<c:chartSpace xmlns:c="%s" xmlns:a="%s" xmlns:r="%s"><c:chart>'
            '<c:title><c:tx><c:rich><a:bodyPr/><a:p><a:r><a:t>%s</a:t></a:r></a:p></c:rich>'
            '</c:tx><c:overlay val="0"/></c:title><c:autoTitleDeleted val="0"/>'
            '<c:plotArea><c:layout/><c:barChart><c:barDir val="col"/>'
            '<c:grouping val="clustered"/><c:varyColors val="0"/><c:ser><c:idx val="0"/>'
            '<c:order val="0"/><c:tx><c:strRef><c:f>%s!$B$1</c:f>%s</c:strRef></c:tx>'
            '<c:spPr><a:solidFill><a:srgbClr val="%s"/></a:solidFill></c:spPr>'
            '<c:invertIfNegative val="0"/>'
            '<c:cat><c:strRef><c:f>%s!$A$2:$A$%d</c:f>%s</c:strRef></c:cat>'
            '<c:val><c:numRef><c:f>%s!$B$2:$B$%d</c:f>%s</c:numRef></c:val></c:ser>'
            '<c:gapWidth val="60"/><c:axId val="5001"/><c:axId val="5002"/></c:barChart>'
            '<c:catAx><c:axId val="5001"/><c:scaling><c:orientation val="minMax"/></c:scaling>'
            '<c:delete val="0"/><c:axPos val="b"/><c:tickLblPos val="nextTo"/>'
            '<c:crossAx val="5002"/><c:crosses val="autoZero"/><c:auto val="1"/>'
            '<c:lblAlgn val="ctr"/><c:lblOffset val="100"/></c:catAx>'
            '<c:valAx><c:axId val="5002"/><c:scaling><c:orientation val="minMax"/></c:scaling>'
            '<c:delete val="0"/><c:axPos val="l"/><c:majorGridlines/>'
            '<c:numFmt formatCode="General" sourceLinked="1"/><c:tickLblPos val="nextTo"/>'
            '<c:crossAx val="5001"/><c:crosses val="autoZero"/>'
            '<c:crossBetween val="between"/></c:valAx></c:plotArea>'
            '<c:legend><c:legendPos val="r"/><c:overlay val="0"/></c:legend>'
            '<c:plotVisOnly val="1"/></c:chart></c:chartSpace>') % (
                NS_C, NS_A, NS_R, escape(TITLE), sheet, cache("str", [SERIES]), COLOUR,
                sheet, n + 1, cache("str", CATEGORIES), sheet, n + 1, cache("num", VALUES))


# --- workbooks ---------------------------------------------------------------------------

def _cell(ref, value):
    if isinstance(value, str):
        return '<c r="%s" t="inlineStr"><is><t>%s</t></is></c>' % (ref, escape(value))
    return '<c r="%s"><v>%s</v></c>' % (ref, value)


def _rows(rows):
    out = []
    for i, cells in enumerate(rows, 1):
        out.append('<row r="%d">%s</row>' % (i, "".join(cells)))
    return "".join(out)


def _workbook_parts(sheet_rows, sheet_extra="", sheet_rels=(), extra_parts=(),
                    extra_types=(), workbook_extra="", workbook_rels=()):
    sheet = (DECL + '<worksheet xmlns="%s" xmlns:r="%s"><sheetData>%s</sheetData>%s'
             '</worksheet>') % (NS_S, NS_R, _rows(sheet_rows), sheet_extra)
    parts = [
        ("[Content_Types].xml", _types(
            [("/xl/workbook.xml", CT + "spreadsheetml.sheet.main+xml"),
             ("/xl/worksheets/sheet1.xml", CT + "spreadsheetml.worksheet+xml")] +
            list(extra_types))),
        ("_rels/.rels", _rels(("rId1", "officeDocument", "xl/workbook.xml"))),
        ("xl/workbook.xml", DECL + '<workbook xmlns="%s" xmlns:r="%s"><sheets><sheet '
         'name="Sheet1" sheetId="1" r:id="rId1"/></sheets>%s</workbook>' % (
             NS_S, NS_R, workbook_extra)),
        ("xl/_rels/workbook.xml.rels",
         _rels(("rId1", "worksheet", "worksheets/sheet1.xml"), *workbook_rels)),
        ("xl/worksheets/sheet1.xml", sheet),
    ]
    if sheet_rels:
        parts.append(("xl/worksheets/_rels/sheet1.xml.rels", _rels(*sheet_rels)))
    return parts + list(extra_parts)


def chart_xlsx(path):
    """A workbook whose sheet holds the values and a chart of them beside the cells."""
    rows = [[_cell("A1", "Tree"), _cell("B1", SERIES)]]
    for i, (c, v) in enumerate(zip(CATEGORIES, VALUES), 2):
        rows.append([_cell("A%d" % i, c), _cell("B%d" % i, v)])
    drawing = (DECL + '<xdr:wsDr xmlns:xdr="%s" xmlns:a="%s" xmlns:r="%s" xmlns:c="%s">'
               '<xdr:twoCellAnchor><xdr:from><xdr:col>3</xdr:col><xdr:colOff>0</xdr:colOff>'
               '<xdr:row>1</xdr:row><xdr:rowOff>0</xdr:rowOff></xdr:from><xdr:to>'
               '<xdr:col>11</xdr:col><xdr:colOff>0</xdr:colOff><xdr:row>22</xdr:row>'
               '<xdr:rowOff>0</xdr:rowOff></xdr:to><xdr:graphicFrame macro="">'
               '<xdr:nvGraphicFramePr><xdr:cNvPr id="2" name="Chart 1"/>'
               '<xdr:cNvGraphicFramePr/></xdr:nvGraphicFramePr><xdr:xfrm><a:off x="0" y="0"/>'
               '<a:ext cx="0" cy="0"/></xdr:xfrm><a:graphic><a:graphicData uri="%s">'
               '<c:chart r:id="rId1"/></a:graphicData></a:graphic></xdr:graphicFrame>'
               '<xdr:clientData/></xdr:twoCellAnchor></xdr:wsDr>') % (
                   NS_XDR, NS_A, NS_R, NS_C, NS_C)
    _write(path, _workbook_parts(
        rows, '<drawing r:id="rId1"/>', [("rId1", "drawing", "../drawings/drawing1.xml")],
        [("xl/drawings/drawing1.xml", drawing),
         ("xl/drawings/_rels/drawing1.xml.rels", _rels(("rId1", "chart", "../charts/chart1.xml"))),
         ("xl/charts/chart1.xml", _chart_part())],
        [("/xl/drawings/drawing1.xml", CT + "drawing+xml"),
         ("/xl/charts/chart1.xml", CT + "drawingml.chart+xml")]))


def linked_xlsx(path, book_target, web_address, cached=41):
    """A workbook whose A2 takes [book]Sheet1!A1 from book_target (an external reference
    with cached, the value the file holds) and whose A3 asks web_address (a web service
    formula, no value in the file)."""
    ext = (DECL + '<externalLink xmlns="%s" xmlns:r="%s"><externalBook r:id="rId1">'
           '<sheetNames><sheetName val="Sheet1"/></sheetNames><sheetDataSet>'
           '<sheetData sheetId="0"><row r="1"><cell r="A1"><v>%d</v></cell></row></sheetData>'
           '</sheetDataSet></externalBook></externalLink>') % (NS_S, NS_R, cached)
    rows = [[_cell("A1", "Linked values")],
            ['<c r="A2"><f>[1]Sheet1!A1</f><v>%d</v></c>' % cached],
            ['<c r="A3"><f>_xlfn.WEBSERVICE(%s)</f></c>' % escape('"%s"' % web_address)]]
    _write(path, _workbook_parts(
        rows, extra_parts=[("xl/externalLinks/externalLink1.xml", ext),
                           ("xl/externalLinks/_rels/externalLink1.xml.rels",
                            _rels(("rId1", "externalLinkPath", book_target, "External")))],
        extra_types=[("/xl/externalLinks/externalLink1.xml",
                      CT + "spreadsheetml.externalLink+xml")],
        workbook_extra='<externalReferences><externalReference r:id="rId2"/>'
                       '</externalReferences>',
        workbook_rels=[("rId2", "externalLink", "externalLinks/externalLink1.xml")]))


def png(width, height, colour):
    """A PNG of one colour ("RRGGBB"): the picture a linked object shows in its file."""
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff))

    row = b"\0" + bytes.fromhex(colour) * width
    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(row * height)) + chunk(b"IEND", b""))


# --- presentations -----------------------------------------------------------------------

_THEME = (DECL + '<a:theme xmlns:a="%s" name="Plain"><a:themeElements>'
          '<a:clrScheme name="Plain"><a:dk1><a:srgbClr val="000000"/></a:dk1><a:lt1>'
          '<a:srgbClr val="FFFFFF"/></a:lt1><a:dk2><a:srgbClr val="1F1F1F"/></a:dk2><a:lt2>'
          '<a:srgbClr val="EEEEEE"/></a:lt2>' +
          "".join('<a:accent%d><a:srgbClr val="4472C4"/></a:accent%d>' % (i, i)
                  for i in range(1, 7)) +
          '<a:hlink><a:srgbClr val="0563C1"/></a:hlink><a:folHlink><a:srgbClr val="954F72"/>'
          '</a:folHlink></a:clrScheme><a:fontScheme name="Plain"><a:majorFont>'
          '<a:latin typeface="Liberation Sans"/><a:ea typeface=""/><a:cs typeface=""/>'
          '</a:majorFont><a:minorFont><a:latin typeface="Liberation Sans"/><a:ea typeface=""/>'
          '<a:cs typeface=""/></a:minorFont></a:fontScheme><a:fmtScheme name="Plain">'
          '<a:fillStyleLst>' + '<a:solidFill><a:schemeClr val="phClr"/></a:solidFill>' * 3 +
          '</a:fillStyleLst><a:lnStyleLst>' +
          '<a:ln w="6350"><a:solidFill><a:schemeClr val="phClr"/></a:solidFill></a:ln>' * 3 +
          '</a:lnStyleLst><a:effectStyleLst>' + '<a:effectStyle><a:effectLst/></a:effectStyle>' * 3
          + '</a:effectStyleLst><a:bgFillStyleLst>' +
          '<a:solidFill><a:schemeClr val="phClr"/></a:solidFill>' * 3 +
          '</a:bgFillStyleLst></a:fmtScheme></a:themeElements></a:theme>') % NS_A

_EMPTY_TREE = ('<p:cSld><p:spTree><p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/>'
               '<p:nvPr/></p:nvGrpSpPr><p:grpSpPr/>%s</p:spTree></p:cSld>')


def _presentation(path, shapes, slide_rels, extra_parts=(), extra_types=(), defaults=()):
    """A one-slide presentation whose slide holds the shapes (drawing XML) and rels."""
    ns = 'xmlns:a="%s" xmlns:r="%s" xmlns:p="%s"' % (NS_A, NS_R, NS_P)
    master = (DECL + '<p:sldMaster %s>' % ns + _EMPTY_TREE % "" +
              '<p:clrMap bg1="lt1" tx1="dk1" bg2="lt2" tx2="dk2" accent1="accent1" '
              'accent2="accent2" accent3="accent3" accent4="accent4" accent5="accent5" '
              'accent6="accent6" hlink="hlink" folHlink="folHlink"/><p:sldLayoutIdLst>'
              '<p:sldLayoutId id="2147483649" r:id="rId1"/></p:sldLayoutIdLst></p:sldMaster>')
    layout = (DECL + '<p:sldLayout %s type="blank">' % ns + _EMPTY_TREE % "" +
              '<p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sldLayout>')
    slide = (DECL + '<p:sld %s>' % ns + _EMPTY_TREE % shapes +
             '<p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sld>')
    pres = (DECL + '<p:presentation %s><p:sldMasterIdLst><p:sldMasterId id="2147483648" '
            'r:id="rId1"/></p:sldMasterIdLst><p:sldIdLst><p:sldId id="256" r:id="rId2"/>'
            '</p:sldIdLst><p:sldSz cx="9144000" cy="6858000"/><p:notesSz cx="6858000" '
            'cy="9144000"/></p:presentation>') % ns
    _write(path, [
        ("[Content_Types].xml", _types(
            [("/ppt/presentation.xml", CT + "presentationml.presentation.main+xml"),
             ("/ppt/slideMasters/slideMaster1.xml", CT + "presentationml.slideMaster+xml"),
             ("/ppt/slideLayouts/slideLayout1.xml", CT + "presentationml.slideLayout+xml"),
             ("/ppt/slides/slide1.xml", CT + "presentationml.slide+xml"),
             ("/ppt/theme/theme1.xml", CT + "theme+xml")] + list(extra_types), defaults)),
        ("_rels/.rels", _rels(("rId1", "officeDocument", "ppt/presentation.xml"))),
        ("ppt/presentation.xml", pres),
        ("ppt/_rels/presentation.xml.rels",
         _rels(("rId1", "slideMaster", "slideMasters/slideMaster1.xml"),
               ("rId2", "slide", "slides/slide1.xml"), ("rId3", "theme", "theme/theme1.xml"))),
        ("ppt/slideMasters/slideMaster1.xml", master),
        ("ppt/slideMasters/_rels/slideMaster1.xml.rels",
         _rels(("rId1", "slideLayout", "../slideLayouts/slideLayout1.xml"),
               ("rId2", "theme", "../theme/theme1.xml"))),
        ("ppt/slideLayouts/slideLayout1.xml", layout),
        ("ppt/slideLayouts/_rels/slideLayout1.xml.rels",
         _rels(("rId1", "slideMaster", "../slideMasters/slideMaster1.xml"))),
        ("ppt/slides/slide1.xml", slide),
        ("ppt/slides/_rels/slide1.xml.rels",
         _rels(("rId1", "slideLayout", "../slideLayouts/slideLayout1.xml"), *slide_rels)),
        ("ppt/theme/theme1.xml", _THEME),
    ] + list(extra_parts))


def _frame(inner, uri, name="Chart 1"):
    return ('<p:graphicFrame><p:nvGraphicFramePr><p:cNvPr id="4" name="%s"/>'
            '<p:cNvGraphicFramePr/><p:nvPr/></p:nvGraphicFramePr><p:xfrm>'
            '<a:off x="914400" y="914400"/><a:ext cx="7315200" cy="4572000"/></p:xfrm>'
            '<a:graphic><a:graphicData uri="%s">%s</a:graphicData></a:graphic>'
            '</p:graphicFrame>') % (name, uri, inner)


def chart_pptx(path):
    """A presentation whose one slide holds the chart."""
    _presentation(path, _frame('<c:chart xmlns:c="%s" r:id="rId2"/>' % NS_C, NS_C),
                  [("rId2", "chart", "../charts/chart1.xml")],
                  [("ppt/charts/chart1.xml", _chart_part())],
                  [("/ppt/charts/chart1.xml", CT + "drawingml.chart+xml")])


def linked_pptx(path, target, picture):
    """A presentation whose slide holds a workbook object linked to target (shown by its
    picture, PNG bytes, as Office stores a linked object)."""
    ole = ('<p:oleObj name="Worksheet" r:id="rId2" imgW="7315200" imgH="4572000" '
           'progId="Excel.Sheet.12"><p:link updateAutomatic="1"/><p:pic><p:nvPicPr>'
           '<p:cNvPr id="5" name="Linked"/><p:cNvPicPr/><p:nvPr/></p:nvPicPr><p:blipFill>'
           '<a:blip r:embed="rId3"/><a:stretch><a:fillRect/></a:stretch></p:blipFill><p:spPr>'
           '<a:xfrm><a:off x="914400" y="914400"/><a:ext cx="7315200" cy="4572000"/></a:xfrm>'
           '<a:prstGeom prst="rect"><a:avLst/></a:prstGeom></p:spPr></p:pic></p:oleObj>')
    _presentation(path, _frame(ole, "http://schemas.openxmlformats.org/presentationml/2006/ole",
                               "Linked 1"),
                  [("rId2", "oleObject", target, "External"),
                   ("rId3", "image", "../media/image1.png")],
                  [("ppt/media/image1.png", picture)], defaults=[("png", "image/png")])


# --- texts -------------------------------------------------------------------------------

def _text(path, body, rels=(), extra_parts=(), extra_types=()):
    doc = (DECL + '<w:document xmlns:w="%s" xmlns:r="%s" xmlns:wp="%s" xmlns:a="%s">'
           '<w:body>%s<w:sectPr><w:pgSz w:w="11906" w:h="16838"/><w:pgMar w:top="1134" '
           'w:right="1134" w:bottom="1134" w:left="1134" w:header="0" w:footer="0" '
           'w:gutter="0"/></w:sectPr></w:body></w:document>') % (NS_W, NS_R, NS_WP, NS_A, body)
    parts = [
        ("[Content_Types].xml", _types(
            [("/word/document.xml", CT + "wordprocessingml.document.main+xml")] +
            list(extra_types))),
        ("_rels/.rels", _rels(("rId1", "officeDocument", "word/document.xml"))),
        ("word/document.xml", doc),
    ]
    if rels:
        parts.append(("word/_rels/document.xml.rels", _rels(*rels)))
    _write(path, parts + list(extra_parts))


def _para(text):
    return "<w:p><w:r><w:t>%s</w:t></w:r></w:p>" % escape(text)


def chart_docx(path):
    """A text with a paragraph and the chart inline below it."""
    inline = ('<w:p><w:r><w:drawing><wp:inline distT="0" distB="0" distL="0" distR="0">'
              '<wp:extent cx="5486400" cy="3200400"/><wp:docPr id="1" name="Chart 1"/>'
              '<a:graphic><a:graphicData uri="%s"><c:chart xmlns:c="%s" r:id="rId1"/>'
              '</a:graphicData></a:graphic></wp:inline></w:drawing></w:r></w:p>') % (NS_C, NS_C)
    _text(path, _para("The harvest in one chart.") + inline,
          [("rId1", "chart", "charts/chart1.xml")],
          [("word/charts/chart1.xml", _chart_part())],
          [("/word/charts/chart1.xml", CT + "drawingml.chart+xml")])


def linked_docx(path, file_target, web_address):
    """A text that includes the text of file_target (an INCLUDETEXT field, its last
    result in the file) and shows a picture linked to web_address."""
    include = ('<w:p><w:r><w:fldChar w:fldCharType="begin"/></w:r><w:r><w:instrText '
               'xml:space="preserve"> INCLUDETEXT "%s" </w:instrText></w:r><w:r>'
               '<w:fldChar w:fldCharType="separate"/></w:r><w:r><w:t>Included before.</w:t>'
               '</w:r><w:r><w:fldChar w:fldCharType="end"/></w:r></w:p>') % escape(
                   file_target.replace("\\", "\\\\"))
    picture = ('<w:p><w:r><w:drawing><wp:inline><wp:extent cx="914400" cy="914400"/>'
               '<wp:docPr id="2" name="Linked picture"/><a:graphic><a:graphicData '
               'uri="http://schemas.openxmlformats.org/drawingml/2006/picture"><pic:pic '
               'xmlns:pic="http://schemas.openxmlformats.org/drawingml/2006/picture">'
               '<pic:nvPicPr><pic:cNvPr id="2" name="Linked picture"/><pic:cNvPicPr/>'
               '</pic:nvPicPr><pic:blipFill><a:blip r:link="rId2"/><a:stretch><a:fillRect/>'
               '</a:stretch></pic:blipFill><pic:spPr><a:xfrm><a:off x="0" y="0"/>'
               '<a:ext cx="914400" cy="914400"/></a:xfrm><a:prstGeom prst="rect"><a:avLst/>'
               '</a:prstGeom></pic:spPr></pic:pic></a:graphicData></a:graphic></wp:inline>'
               '</w:drawing></w:r></w:p>')
    _text(path, _para("Links to elsewhere.") + include + picture,
          [("rId2", "image", web_address, "External")])


# --- OpenDocument ------------------------------------------------------------------------

_ODF_NS = ('xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
           'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" '
           'xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" '
           'xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" '
           'xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" '
           'xmlns:config="urn:oasis:names:tc:opendocument:xmlns:config:1.0" '
           'xmlns:manifest="urn:oasis:names:tc:opendocument:xmlns:manifest:1.0" '
           'xmlns:xlink="http://www.w3.org/1999/xlink" office:version="1.3"')

# The document's own wish to update its links always (LinkUpdateMode 2), which LibreOffice
# weighs before its configuration.
_ALWAYS = ('<config:config-item-set config:name="ooo:configuration-settings">'
           '<config:config-item config:name="LinkUpdateMode" config:type="short">2'
           '</config:config-item></config:config-item-set>')


def _odf(path, kind, body, settings=""):
    """An OpenDocument package: mimetype first and stored, content, settings, manifest."""
    mime = "application/vnd.oasis.opendocument." + kind
    manifest = (DECL + '<manifest:manifest %s><manifest:file-entry manifest:full-path="/" '
                'manifest:media-type="%s"/><manifest:file-entry manifest:full-path='
                '"content.xml" manifest:media-type="text/xml"/><manifest:file-entry '
                'manifest:full-path="settings.xml" manifest:media-type="text/xml"/>'
                '</manifest:manifest>') % (_ODF_NS, mime)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr(zipfile.ZipInfo("mimetype"), mime, zipfile.ZIP_STORED)
        z.writestr("content.xml", DECL + '<office:document-content %s><office:body>%s'
                   '</office:body></office:document-content>' % (_ODF_NS, body))
        z.writestr("settings.xml", DECL + '<office:document-settings %s><office:settings>%s'
                   '</office:settings></office:document-settings>' % (_ODF_NS, settings))
        z.writestr("META-INF/manifest.xml", manifest)


def _source(tag, href, extra=""):
    return '<%s xlink:href=%s xlink:type="simple"%s/>' % (tag, quoteattr(href), extra)


def linked_odt(path, targets, always=False):
    """A text whose sections take their text from targets (files or addresses), each
    holding "Section N before." as the file last saw it."""
    sections = "".join(
        '<text:section text:name="Linked%d">%s<text:p>Section %d before.</text:p>'
        '</text:section>' % (i, _source("text:section-source", t), i)
        for i, t in enumerate(targets, 1))
    _odf(path, "text", "<office:text><text:p>Sections from elsewhere.</text:p>%s"
          "</office:text>" % sections, _ALWAYS if always else "")


def linked_ods(path, targets, always=False):
    """A workbook whose sheets are linked to Sheet1 of targets, each holding "Sheet N
    before." as the file last saw it."""
    sheets = "".join(
        '<table:table table:name="Linked%d">%s<table:table-row><table:table-cell '
        'office:value-type="string"><text:p>Sheet %d before.</text:p></table:table-cell>'
        '</table:table-row></table:table>' % (
            i, _source("table:table-source", t, ' table:table-name="Sheet1" '
                       'table:mode="copy-results-only"'), i)
        for i, t in enumerate(targets, 1))
    _odf(path, "spreadsheet", "<office:spreadsheet>%s</office:spreadsheet>" % sheets,
          _ALWAYS if always else "")


def linked_odp(path, targets):
    """A presentation whose slide holds objects linked to targets, no picture of them."""
    frames = "".join(
        '<draw:frame svg:x="1cm" svg:y="%dcm" svg:width="12cm" svg:height="5cm">%s'
        '</draw:frame>' % (1 + 6 * i, _source("draw:object", t, ' xlink:show="embed" '
                                               'xlink:actuate="onLoad"'))
        for i, t in enumerate(targets))
    _odf(path, "presentation", '<office:presentation><draw:page draw:name="Linked">%s'
          '</draw:page></office:presentation>' % frames)
