// Prints each entry of a ZIP archive as NAME=SECONDS, the modification time java.util.zip's
// ZipFile gives it (seconds since 1970, UTC), one a line, in central directory order.
// Usage: java ListTimes.java ARCHIVE
import java.io.File;
import java.util.Enumeration;
import java.util.zip.ZipEntry;
import java.util.zip.ZipFile;

public class ListTimes {
  public static void main(String[] args) throws Exception {
    try (ZipFile zip = new ZipFile(new File(args[0]))) {
      for (Enumeration<? extends ZipEntry> e = zip.entries(); e.hasMoreElements();) {
        ZipEntry entry = e.nextElement();
        System.out.println(entry.getName() + "=" +
                           Math.floorDiv(entry.getLastModifiedTime().toMillis(), 1000));
      }
    }
  }
}
