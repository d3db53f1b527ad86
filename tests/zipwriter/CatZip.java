// Writes one entry of a ZIP archive to standard output, read with java.util.zip.ZipFile from
// the file, or with java.util.zip.ZipInputStream from standard input when ARCHIVE is "-".
// Usage: java CatZip.java ARCHIVE NAME
import java.io.BufferedInputStream;
import java.io.BufferedOutputStream;
import java.io.FileDescriptor;
import java.io.FileOutputStream;
import java.io.InputStream;
import java.io.OutputStream;
import java.util.zip.ZipEntry;
import java.util.zip.ZipFile;
import java.util.zip.ZipInputStream;

public class CatZip {
  public static void main(String[] args) throws Exception {
    OutputStream out = new BufferedOutputStream(new FileOutputStream(FileDescriptor.out), 1 << 20);
    if (args[0].equals("-")) {
      ZipInputStream zip = new ZipInputStream(new BufferedInputStream(System.in, 1 << 20));
      for (ZipEntry e; (e = zip.getNextEntry()) != null; ) {
        if (e.getName().equals(args[1])) {
          zip.transferTo(out);
          out.flush();
          return;
        }
      }
      System.exit(3);
    }
    try (ZipFile zip = new ZipFile(args[0])) {
      ZipEntry entry = zip.getEntry(args[1]);
      if (entry == null) System.exit(3);
      try (InputStream in = zip.getInputStream(entry)) {
        in.transferTo(out);
      }
      out.flush();
    }
  }
}
