// Extracts every entry of a ZIP archive with java.util.zip.ZipFile, printing the names in
// central directory order. Usage: java ReadZip.java ARCHIVE OUTDIR [CHARSET]; CHARSET decodes
// the names whose general purpose bit 11 is clear (UTF-8 when not given).
import java.io.File;
import java.io.InputStream;
import java.nio.charset.Charset;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Enumeration;
import java.util.zip.ZipEntry;
import java.util.zip.ZipFile;

public class ReadZip {
  public static void main(String[] args) throws Exception {
    Charset names = args.length > 2 ? Charset.forName(args[2]) : StandardCharsets.UTF_8;
    try (ZipFile zip = new ZipFile(new File(args[0]), names)) {
      Enumeration<? extends ZipEntry> entries = zip.entries();
      while (entries.hasMoreElements()) {
        ZipEntry entry = entries.nextElement();
        Path out = Path.of(args[1], entry.getName());
        if (entry.isDirectory()) {
          Files.createDirectories(out);
          System.out.println(entry.getName());
          continue;
        }
        Files.createDirectories(out.getParent());
        try (InputStream in = zip.getInputStream(entry)) {
          Files.copy(in, out);
        }
        System.out.println(entry.getName());
      }
    }
  }
}
